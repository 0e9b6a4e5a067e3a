#pragma once
// What /proc tells a test about processes and loopback listeners: a
// process's group and parent, the live members of a group, a process's
// descendants, and the sockets that listen on loopback with their owners.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/text_file.h"

namespace vr::testing {

// A file under /proc read whole with plain reads; nullopt when it cannot be
// read, as when its process ends before or while it is read (a stream would
// throw then).
inline std::optional<std::string> read_proc_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

struct ProcStat {
  std::string name;  // the program's short name, as in /proc/<pid>/comm
  char state = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
};

// The name, state, parent and group of a process; nullopt once it is gone.
inline std::optional<ProcStat> proc_stat(pid_t pid) {
  const auto read = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  if (!read) return std::nullopt;
  const std::string& stat = *read;
  const size_t open = stat.find('(');
  const size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open || close + 2 > stat.size())
    return std::nullopt;
  std::istringstream rest(stat.substr(close + 2));
  ProcStat out;
  out.name = stat.substr(open + 1, close - open - 1);
  long ppid = 0, pgrp = 0;
  if (!(rest >> out.state >> ppid >> pgrp)) return std::nullopt;
  out.ppid = static_cast<pid_t>(ppid);
  out.pgrp = static_cast<pid_t>(pgrp);
  return out;
}

// Whether the process runs (a zombie has ended).
inline bool alive(pid_t pid) {
  auto stat = proc_stat(pid);
  return stat && stat->state != 'Z' && stat->state != 'X';
}

// The process group of a process, or 0 once it is gone.
inline pid_t group_of(pid_t pid) {
  auto stat = proc_stat(pid);
  return stat && stat->state != 'Z' && stat->state != 'X' ? stat->pgrp : 0;
}

// The entries of a folder; those listed before an error when it cannot be
// read to its end (a process's folder goes with the process).
inline std::vector<std::filesystem::path> folder_entries(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> out;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    out.push_back(it->path());
  return out;
}

inline std::vector<pid_t> all_pids() {
  std::vector<pid_t> pids;
  for (const auto& entry : folder_entries("/proc")) {
    const std::string name = entry.filename().string();
    if (!name.empty() && std::all_of(name.begin(), name.end(), ::isdigit)) pids.push_back(std::stoi(name));
  }
  return pids;
}

// Live processes of the group (a process that ends meanwhile is not listed).
inline std::vector<pid_t> live_members(pid_t group) {
  std::vector<pid_t> out;
  for (pid_t pid : all_pids())
    if (group_of(pid) == group) out.push_back(pid);
  return out;
}

inline int members_of(pid_t group) { return static_cast<int>(live_members(group).size()); }

// Every live process below `root` (its children, theirs, …), with its group.
inline std::map<pid_t, pid_t> descendants_of(pid_t root) {
  std::map<pid_t, ProcStat> table;
  for (pid_t pid : all_pids())
    if (auto stat = proc_stat(pid); stat && stat->state != 'Z') table[pid] = *stat;
  std::map<pid_t, pid_t> found;
  std::set<pid_t> parents{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, stat] : table)
      if (parents.count(stat.ppid) && !parents.count(pid)) {
        parents.insert(pid);
        found[pid] = stat.pgrp;
        grew = true;
      }
  }
  return found;
}

// A listening TCP socket on 127.0.0.0/8, ::1 or a wildcard address, and the
// live processes that hold it.
struct LoopbackListener {
  uint16_t port = 0;
  unsigned long inode = 0;
  std::vector<pid_t> owners;
};

inline std::vector<LoopbackListener> loopback_listeners() {
  std::map<unsigned long, uint16_t> by_inode;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(read_proc_file(table).value_or(""));
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      unsigned long inode = 0;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
        continue;
      if (state != "0A") continue;  // LISTEN
      const size_t colon = local.find(':');
      if (colon == std::string::npos) continue;
      const std::string address = local.substr(0, colon);
      const auto port = static_cast<uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16));
      // The address as the kernel prints it: 32-bit words in host order.
      bool loopback = false;
      if (address.size() == 8) {
        const uint32_t word = static_cast<uint32_t>(std::stoul(address, nullptr, 16));
        const uint32_t ip = ntohl(word);
        loopback = (ip >> 24) == 127 || ip == 0;
      } else if (address.size() == 32) {
        loopback = address == "00000000000000000000000001000000" || address == std::string(32, '0') ||
                   (address.substr(0, 24) == "0000000000000000FFFF0000" &&
                    (ntohl(static_cast<uint32_t>(std::stoul(address.substr(24), nullptr, 16))) >> 24) == 127);
      }
      if (loopback) by_inode[inode] = port;
    }
  }
  std::map<unsigned long, std::vector<pid_t>> owners;
  for (pid_t pid : all_pids()) {
    for (const auto& fd : folder_entries("/proc/" + std::to_string(pid) + "/fd")) {
      std::error_code link_error;
      const std::string target = std::filesystem::read_symlink(fd, link_error).string();
      if (link_error || target.rfind("socket:[", 0) != 0) continue;
      const unsigned long inode = std::stoul(target.substr(8));
      if (by_inode.count(inode)) {
        auto& list = owners[inode];
        if (std::find(list.begin(), list.end(), pid) == list.end()) list.push_back(pid);
      }
    }
  }
  std::vector<LoopbackListener> out;
  for (const auto& [inode, port] : by_inode) out.push_back({port, inode, owners[inode]});
  return out;
}

}  // namespace vr::testing
