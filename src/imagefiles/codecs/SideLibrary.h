// SideLibrary.h: opening one of our own shared libraries at run time.
//
// The codecs (CodecPlugin.h) and other pieces that pull in large outside
// libraries are shared libraries of ours, opened only when they are needed.
// They are looked for beside the running executable (a build tree), then
// in the installed module folder found from the executable's own
// (<prefix>/lib/tintpick/ beside <prefix>/bin/), then, for a program that
// runs inside the build folder (tests and benchmarks in its subfolders),
// where the build put them; a copy of a program elsewhere never looks in
// the build folder. A program that is not ours but loads our code (Python,
// through the bindings) names the folder to look in instead. A library is
// opened once and stays open for the life of the process.

#pragma once

#include <string>

namespace tintpick {

// The address of `symbol` in the library file `file` (a bare name such as
// "tintpick_png.so"), opening it on first use; null with the reason in
// `error` when the library cannot be opened or lacks the symbol.
void* SideLibrarySymbol(const char* file, const char* symbol, std::string& error);

// Where `file` (a library, or the reader program) is, looked for as the
// libraries are; empty, with the places looked in said in `error`, when it
// is in none of them.
std::string SideFilePath(const char* file, std::string& error);

// The one folder to look in from now on, in place of the others: for code
// loaded into a program that is not ours, which knows where the libraries
// were installed beside it.
void SetSideLibraryFolder(const std::string& folder);

}  // namespace tintpick
