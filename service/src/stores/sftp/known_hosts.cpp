/*
 * Keeps a first-seen record of SFTP host keys in a text file, one "pattern type key" line per
 * host. create_known_hosts makes the file, with mode 0600 and inside private folders, and leaves
 * an existing file as it is. check_host_key scans the file and appends to it under one
 * process-wide mutex, so two threads cannot both append a line for the same new host.
 */
#include "stores/sftp/known_hosts.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>

namespace kestro::service {

void create_known_hosts(const fs::path& file) {
  make_private_dirs(file.parent_path());
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

HostKeyCheck check_host_key(const fs::path& file, const std::string& host, int port, const std::string& type,
                            const std::string& key) {
  static std::mutex file_mutex;
  std::lock_guard lock(file_mutex);
  // Port 2222 on host h gives the pattern "[h]:2222"; port 22 gives just "h".
  const std::string pattern = port == 22 ? host : "[" + host + "]:" + std::to_string(port);
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string hosts, kept_type, kept_key;
    // Lines with fewer than three words, blank ones among them, are skipped.
    if (!(words >> hosts >> kept_type >> kept_key)) continue;
    std::istringstream hs(hosts);
    std::string h;
    bool match = false;
    while (std::getline(hs, h, ','))
      match = match || h == pattern;
    if (!match) continue;
    // The first line whose comma-separated host list holds the pattern decides; any later line for
    // the same host is never read.
    return kept_type == type && kept_key == key ? HostKeyCheck::Known : HostKeyCheck::Changed;
  }
  in.close();
  std::ofstream out(file, std::ios::app);
  out << pattern << ' ' << type << ' ' << key << '\n';
  out.flush();
  return out ? HostKeyCheck::Added : HostKeyCheck::Unwritable;
}

}  // namespace kestro::service
