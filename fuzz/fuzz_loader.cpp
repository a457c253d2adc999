// One image panel loader (FUZZ_FORMAT), reading the input from a file as the
// panel does, scaled into the main window's 180 x 209 box.
#include "Components/ImgPanel/Imgctrl.h"
#include "fuzz/FuzzCommon.h"

using namespace pelmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = WriteInputFile(data, size);
    std::unique_ptr<TImgCtrl> loader = CreateImgCtrl(FUZZ_FORMAT);
    if (!loader) return 0;
    TImgCtrl* l = loader.get();
    l->SetBox(180, 209);
    l->SetDisplayScanlines(20);
    l->OnProgress = [l](TObject*, PDIB, int, int, TImgEvent e) {
        if (e == ieStart)
            l->SetDisplayCoeff(double(
                TImgCtrl::CalcDisplayCoeff(180, 209, unsigned(l->Width()), unsigned(l->Height()))));
    };
    l->OnError = [](TObject*, const std::string&) {};
    l->LoadFromFile(path);
    return 0;
}
