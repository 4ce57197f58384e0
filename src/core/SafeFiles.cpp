#include "SafeFiles.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace qx {

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  if (a.empty() || b.empty() || ::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

namespace {

// The file that replacing `path` replaces: the one a link names when that is a file (or not
// there yet), else `path` itself (a link to a device or a folder is replaced, never followed).
std::string Target(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  const bool followed = ::stat(path.c_str(), &st) == 0 ? S_ISREG(st.st_mode) : errno == ENOENT;
  std::error_code ec;
  const auto resolved = std::filesystem::weakly_canonical(path, ec);
  return followed && !ec ? resolved.string() : path;
}

}  // namespace

namespace {

// The process that wrote ".name.part-PID-N" when `entry` is such a name for `prefix`
// (".name.part-"), else 0.
pid_t PartWriter(const std::string& entry, const std::string& prefix) {
  if (entry.compare(0, prefix.size(), prefix) != 0) return 0;
  const std::string rest = entry.substr(prefix.size());
  const size_t dash = rest.find('-');
  if (dash == 0 || dash == std::string::npos || dash + 1 == rest.size()) return 0;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (i != dash && (rest[i] < '0' || rest[i] > '9')) return 0;
  }
  if (dash > 9) return 0;
  return static_cast<pid_t>(std::stol(rest.substr(0, dash)));
}

}  // namespace

std::string TempBeside(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  const std::filesystem::path p(Target(path));
  const std::string prefix = "." + p.filename().string() + ".part-";
  // Left by a run that was killed: its process no longer exists (one that does, even another
  // program under a reused number, keeps its file).
  std::error_code ec;
  const auto folder = p.parent_path().empty() ? std::filesystem::path(".") : p.parent_path();
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const pid_t pid = PartWriter(it->path().filename().string(), prefix);
    if (pid > 0 && pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH && it->is_regular_file(ec)) {
      ::unlink(it->path().c_str());
    }
  }
  const std::string name = prefix + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  return (p.parent_path() / name).string();
}

std::string CheckOutputPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::strerror(EISDIR);
    if (S_ISFIFO(st.st_mode)) return "it is a FIFO, not a regular file";
    if (S_ISSOCK(st.st_mode)) return "it is a socket, not a regular file";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "it is a device, not a regular file";
    if (!S_ISREG(st.st_mode)) return "it is not a regular file";
    if (::access(path.c_str(), W_OK) != 0) return std::strerror(errno);
  } else if (errno != ENOENT) {
    return std::strerror(errno);
  }
  const std::filesystem::path folder = std::filesystem::path(Target(path)).parent_path();
  const std::string dir = folder.empty() ? "." : folder.string();
  if (::stat(dir.c_str(), &st) != 0) return std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return std::strerror(ENOTDIR);
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return std::strerror(errno);
  return {};
}

std::string PlaceIfAbsent(const std::string& temp, const std::string& path) {
  const std::string target = Target(path);
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int err = errno;
  ::unlink(temp.c_str());
  return err == EEXIST ? "a file of that name is there" : std::strerror(err);
}

std::string RenameIntoPlace(const std::string& temp, const std::string& path) {
  const std::string target = Target(path);
  struct stat old {};
  const bool exists = ::lstat(target.c_str(), &old) == 0;
  if (exists && !S_ISREG(old.st_mode) && !S_ISLNK(old.st_mode)) {
    ::unlink(temp.c_str());
    return "it is not a regular file";
  }
  int err = 0;
  if (exists && S_ISREG(old.st_mode) && ::chmod(temp.c_str(), old.st_mode & 07777) != 0) err = errno;
  if (!err && ::rename(temp.c_str(), target.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(temp.c_str());
    return std::strerror(err);
  }
  return {};
}

std::string ReplaceFile(const std::string& path, std::string_view bytes) {
  const std::string temp = TempBeside(path);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return std::strerror(errno);
  size_t done = 0;
  int err = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (!err && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (err) {
    ::unlink(temp.c_str());
    return std::strerror(err);
  }
  return RenameIntoPlace(temp, path);
}

std::string ReadFileLimited(const std::string& path, size_t limit, std::string& out) {
  out.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::strerror(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return "not a regular file";
  }
  if (static_cast<unsigned long long>(st.st_size) > limit) {
    ::close(fd);
    return "it is larger than " + std::to_string(limit) + " bytes";
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::strerror(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limit) {
      ::close(fd);
      out.clear();
      return "it is larger than " + std::to_string(limit) + " bytes";
    }
  }
  ::close(fd);
  return {};
}

}  // namespace qx
