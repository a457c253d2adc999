#pragma once
// Program entry pieces that need no window: the shell verbs, the BMP output name,
// the replace prompt and the command-line conversion.
#include <functional>
#include <string>
#include <vector>

// Writes the Open, View and Convert commands for ".JP2" into the settings store.
// Raises Exception "Failed to set data for ''" when the store cannot be written.
void RegisterShellVerbs(const std::string& programPath);
// The running executable's absolute path.
std::string ExecutablePath();

// Output path for a source file: the target folder, the file name cut at its
// first "." and lower-cased, and ".bmp". The folder is kept as given.
std::string BmpFileName(const std::string& source, const std::string& folder);
// Asks whether an existing output file may be replaced.
bool ConfirmReplace(const std::string& path);
// The same question through the given asker (text, caption; true for Yes).
bool ConfirmReplace(const std::string& path,
                    const std::function<bool(const std::string&, const std::string&)>& ask);

// The "c" mode: converts every ".jp2" argument (args[0] is the program) into a
// ".bmp" beside it. Raises on the first failure; returns the exit code: 0 when
// every file was converted or deliberately skipped, 1 when a picture was written
// from a damaged code-stream.
int ConvertCommandLineFiles(const std::vector<std::string>& args);
