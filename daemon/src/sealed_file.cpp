/*
 * Writes bytes to a memory file, seals it, and names an open descriptor by a /proc path, which
 * works only while this process keeps that descriptor open.
 */
#include "sealed_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <system_error>

#include "AppleExtension/file_handle.hpp"

namespace zyvra::daemon {

using tarvonic::common::UniqueFd;

std::optional<UniqueFd> sealedFile(std::string_view name, std::string_view bytes) {
  UniqueFd fd(::memfd_create(std::string(name).c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) return std::nullopt;
  try {
    apple_extension::FileHandle writer(fd.get(), false);
    writer.writeData(bytes);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  // Sealing follows the write, which F_SEAL_WRITE would refuse; F_SEAL_SEAL then bars further
  // changes to the seals.
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) !=
      0) {
    return std::nullopt;
  }
  return fd;
}

std::string pathOfDescriptor(int fd) {
  // By process id rather than "self": a tool started by this process opens it too.
  return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd);
}

}  // namespace zyvra::daemon
