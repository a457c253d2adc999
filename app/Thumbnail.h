#pragma once
// Thumbnails for file managers: a small PNG picture of a JPEG 2000 file, made
// from the smallest resolution level that is still large enough, scaled down
// with a good filter. Needs no home folder, display or settings, so that it
// runs inside the sandbox that file managers start thumbnailers in.
#include <string>
#include <vector>

namespace pelmora {

// Writes a PNG picture of the file at input to output, its longer side at most
// size pixels (a smaller picture keeps its size). Alpha is laid on white. The
// output appears only when complete. Raises Exception with the reason when the
// file cannot be read, is damaged or cut short (then nothing is written).
void MakeThumbnail(const std::string& input, const std::string& output, int size);

// "pelmora thumbnail -s SIZE INPUT OUTPUT" (args[0] is the program, args[1]
// "thumbnail"). Returns the exit code: 0 when the PNG was written, 1 when the
// file failed, 2 for bad arguments; says why on stderr.
int RunThumbnailCommand(const std::vector<std::string>& args);

} // namespace pelmora
