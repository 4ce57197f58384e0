#include "SafeFiles.h"

#include <fcntl.h>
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

std::string TempBeside(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  const std::filesystem::path p(Target(path));
  const std::string name = "." + p.filename().string() + ".part-" + std::to_string(::getpid()) + "-" +
                           std::to_string(counter++);
  return (p.parent_path() / name).string();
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
