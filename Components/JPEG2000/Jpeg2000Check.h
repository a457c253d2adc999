#pragma once
// Why a file cannot be a JPEG 2000 picture, found before any decoding, in the
// same words wherever the program says it (the panel, the preview, Convert and
// the list): the operating system's reason when the file cannot be opened or
// read, or what the file holds when that is not JPEG 2000.
#include <string>
#include <vector>

namespace pelmora {

// The operating system's reason why FileName cannot be opened for reading
// ("Permission denied", "No such file or directory"), or empty.
std::string FileOpenProblem(const std::string& FileName);

// Empty when FileName opens and starts as a JP2 file or a code-stream. Reads
// the file: not for the GUI thread.
std::string Jpeg2000FileProblem(const std::string& FileName);

// Appends Reason to Message on a line of its own, unless Message says it already.
void AddReason(std::string& Message, const std::string& Reason);

// The decoder's own reasons among a decode's notes ("error: …" lines), without
// the prefix, one a line.
std::string DecoderReason(const std::vector<std::string>& Notes);

} // namespace pelmora
