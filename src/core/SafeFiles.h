#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qx {

// Files a person owns are never half-written and never written over by mistake: what we
// replace is written beside it and renamed into place (a failure or a crash leaves the old
// file whole), what we read back is read with a size limit.

// True when both paths name the same existing file (device and inode), links followed.
bool SameFile(const std::string& a, const std::string& b);

// A name for writing the replacement of `path` (".name.part-PID-N", hidden), in the folder of
// the file it names: through a link, the folder of the file the link points to. Such files
// that a run killed before it could clean up left there for `path` (their process is gone)
// are removed first.
std::string TempBeside(const std::string& path);

// Why `path` cannot be written as an output: it is there but not a regular file (a FIFO, a
// device, a socket or a folder, which opening for writing would block on or misuse), its
// folder is missing or not writable; "" when it can be.
std::string CheckOutputPath(const std::string& path);

// Puts the finished file `temp` (from TempBeside) in place of `path`: through a link, the file
// the link names is replaced and the link kept; the old file's permissions are kept. Returns ""
// or the reason, and then `temp` is removed and `path` left as it was.
std::string RenameIntoPlace(const std::string& temp, const std::string& path);

// As RenameIntoPlace, but only where nothing is at `path` yet (a part of a file never replaces
// a whole one): otherwise `temp` is removed and the reason says a file is there.
std::string PlaceIfAbsent(const std::string& temp, const std::string& path);

// Writes `bytes` to a file beside `path`, flushes it and renames it into place. Returns "" or
// the reason, with nothing changed at `path`.
std::string ReplaceFile(const std::string& path, std::string_view bytes);

// Reads all of `path` into `out` if it is a regular file of at most `limit` bytes; otherwise
// returns why not ("... is larger than N bytes", the system's reason, "not a regular file").
std::string ReadFileLimited(const std::string& path, size_t limit, std::string& out);

}  // namespace qx
