// Conversions of files whose headers claim far more than they hold: each must
// end as its row says, within a bound on the memory it takes. Each conversion
// runs in a child process; the peak of its resident memory must stay within
// the bound, and its address space is limited to the bound and a slack for
// reservations, which it must not reach (the sanitizers reserve more address
// space than any such limit: their builds check the resident peak alone).
#include "Components/JPEG2000/BmpBandWriter.h"
#include "app/Conversion.h"
#include "fuzz/CraftedInputs.h"
#include "platform/Sanitizer.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace pelmora;

namespace {

constexpr bool kSanitized = kAddressSanitizer;

constexpr uint64_t kMiB = uint64_t(1) << 20;

// A field of /proc/self/status in bytes ("VmSize", "VmRSS", "VmHWM").
uint64_t StatusBytes(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string key;
    uint64_t kib = 0;
    while (status >> key) {
        if (key == std::string(field) + ":" && status >> kib) return kib * 1024;
        status.ignore(1 << 12, '\n');
    }
    return 0;
}

struct TConversionEnd {
    bool ok = false;
    std::string error;
    std::string notes;
    uint64_t residentGrowth = 0; // bytes the peak of resident memory grew by
    uint64_t virtualGrowth = 0;  // and the peak of the address space
    bool childFailed = false;
};

// Room above the bound that the address space may take (thread stacks and
// the allocator's arenas are reserved, not used) before the child's
// allocations fail; a conversion that gets there has taken far too much.
constexpr uint64_t kAddressSlack = uint64_t(1) << 30;

// Converts source to output in a child process, on one thread, and reports
// how it ended and how much memory it took.
TConversionEnd ConvertWithin(const std::string& source, const std::string& output, uint64_t bound) {
    int pipe[2];
    if (::pipe(pipe) != 0) return {false, "no pipe", "", 0, 0, true};
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe[0]);
        ::alarm(120);
        const uint64_t resident = StatusBytes("VmRSS"), size = StatusBytes("VmSize");
        if (!kSanitized) {
            const rlim_t limit = rlim_t(size + bound + kAddressSlack);
            const struct rlimit rl = {limit, limit};
            ::setrlimit(RLIMIT_AS, &rl);
        }
        // In this process, where its memory is measured.
        const TConvertedFile file = ConvertJ2kFileInProcess(source, output, {}, 1);
        std::string notes;
        for (const std::string& note : file.Notes)
            notes += note + "; ";
        const std::string report =
            std::to_string(file.Ok()) + "\n" + std::to_string(StatusBytes("VmHWM") - resident) +
            "\n" + std::to_string(StatusBytes("VmPeak") - size) + "\n" + notes + "\n" + file.Error;
        (void)!::write(pipe[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(pipe[1]);
    std::string report;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;)
        report.append(buffer, size_t(n));
    ::close(pipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    TConversionEnd end;
    std::vector<std::string> fields;
    for (size_t at = 0, next;
         fields.size() < 4 && (next = report.find('\n', at)) != std::string::npos; at = next + 1)
        fields.push_back(report.substr(at, next - at));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || fields.size() < 4) {
        end.childFailed = true;
        end.error = "the child ended with status " + std::to_string(status);
        return end;
    }
    end.ok = fields[0] == "1";
    end.residentGrowth = std::stoull(fields[1]);
    end.virtualGrowth = std::stoull(fields[2]);
    end.notes = fields[3];
    size_t at = 0;
    for (int i = 0; i < 4; ++i)
        at = report.find('\n', at) + 1;
    end.error = report.substr(at);
    return end;
}

struct TRow {
    const char* input; // a name of CraftedInputs()
    const char* error; // the conversion's message; "" for a written file
    uint64_t boundMiB;
    // Set while the bound or the outcome waits for work on the decode path:
    // the row is skipped with this reason.
    const char* pending = nullptr;
};

class CraftedHeaders : public testing::TestWithParam<TRow> {};

TEST_P(CraftedHeaders, EndAsExpectedWithinTheirBound) {
    const TRow& row = GetParam();
    if (row.pending) GTEST_SKIP() << row.pending;
    std::vector<uint8_t> bytes;
    for (const TCraftedInput& input : CraftedInputs())
        if (input.name == row.input) bytes = input.bytes;
    ASSERT_FALSE(bytes.empty()) << row.input;
    TempDir dir;
    const std::string source = dir.Write(row.input, bytes);
    const TConversionEnd end = ConvertWithin(source, dir / "out.bmp", row.boundMiB * kMiB);
    ASSERT_FALSE(end.childFailed) << end.error;
    EXPECT_EQ(end.ok, row.error[0] == 0) << end.error;
    // The message may go on with a way out ("; --reduce 5 gives …") or a reason.
    EXPECT_EQ(end.error.substr(0, std::string(row.error).size()), row.error) << end.notes;
    EXPECT_LE(end.residentGrowth, row.boundMiB * kMiB)
        << "resident memory grew by " << end.residentGrowth / kMiB << " MiB";
    if (!kSanitized) {
        EXPECT_LT(end.virtualGrowth, row.boundMiB * kMiB + kAddressSlack - 16 * kMiB)
            << "the address space reached its limit";
    }
    // A failed conversion writes nothing.
    if (!end.ok) {
        EXPECT_FALSE(std::filesystem::exists(dir / "out.bmp"));
    }
}

const std::string kHuge = BmpTooLargeMessage(200000, 200000);
const std::string kOver = BmpTooLargeMessage(37838, 37838);
const std::string kWide = BmpTooLargeMessage(1240000000, 5);

INSTANTIATE_TEST_SUITE_P(
    Conversion, CraftedHeaders,
    testing::Values(TRow{"claim-huge.j2k", kHuge.c_str(), 100},
                    TRow{"claim-huge.jp2", kHuge.c_str(), 100},
                    TRow{"claim-over-bmp.j2k", kOver.c_str(), 100},
                    TRow{"claim-wide.j2k", kWide.c_str(), 100},
                    TRow{"claim-wide-ht.j2c", kWide.c_str(), 100},
                    TRow{"claim-huge-ht.j2c", kHuge.c_str(), 100},
                    TRow{"tiles-65535-header-only.j2k", kDecodingFailedMessage, 100},
                    TRow{"tiles-65535-header-only.jp2", kDecodingFailedMessage, 100},
                    TRow{"tiles-65535-header-only-ht.j2c", kDecodingFailedMessage, 100},
                    TRow{"components-16384-header-only.j2k", kDecodingFailedMessage, 100},
                    TRow{"components-16384-tiles-16.j2k", "Color Model is not supporting ", 100}),
    [](const testing::TestParamInfo<TRow>& info) {
        std::string name = info.param.input;
        for (char& c : name)
            if (!isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

} // namespace
