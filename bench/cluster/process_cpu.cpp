/*
 * Reads CPU time and memory use from /proc, and this process's own CPU time from getrusage. A
 * process tree is summed by parsing each stat file and finding children through their parent
 * field, since a stat file names the parent but not the children.
 */
#include "bench/cluster/process_cpu.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace wvl::bench {

namespace {

struct Stat {
    pid_t parent = 0;
    double own_ticks = 0;       // utime + stime
    double children_ticks = 0;  // cutime + cstime (children waited for)
    bool read = false;
};

Stat read_stat(pid_t pid) {
    Stat out;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold spaces: fields count from after its ')'.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return out;
    // Skips the ')' and the space after it, so the first word read is field 3, the state. For "42
    // (a b) S 1", field 4 is then 1, the parent.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 17 && fields >> field; ++i) {
        if (i == 4) out.parent = static_cast<pid_t>(std::atol(field.c_str()));
        if (i == 14 || i == 15) out.own_ticks += std::atof(field.c_str());
        if (i == 16 || i == 17) out.children_ticks += std::atof(field.c_str());
        // Stays false unless field 17 was reached, so a vanished process or a short line is not
        // taken for a full reading.
        out.read = i == 17;
    }
    return out;
}

std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    DIR* proc = ::opendir("/proc");
    if (!proc) return out;
    while (dirent* entry = ::readdir(proc)) {
        const pid_t candidate = static_cast<pid_t>(std::atol(entry->d_name));
        // Entries such as "self" convert to 0 and are passed over. A process that ends during the
        // scan reads as parent 0 and matches no positive pid.
        if (candidate > 0 && read_stat(candidate).parent == pid) out.push_back(candidate);
    }
    ::closedir(proc);
    return out;
}

double tree_ticks(pid_t pid, int depth) {
    const Stat stat = read_stat(pid);
    if (!stat.read) return 0;
    // Children already waited for have left /proc, so adding their ticks here does not count them
    // again in the walk below.
    double ticks = stat.own_ticks + stat.children_ticks;
    if (depth > 0)
        for (pid_t child : children_of(pid)) ticks += tree_ticks(child, depth - 1);
    return ticks;
}

}  // namespace

double process_tree_cpu(pid_t pid) {
    if (pid <= 0) return 0;
    // Covers the process, its children and its grandchildren. At 100 ticks a second, 250 ticks
    // make 2.5 seconds.
    return tree_ticks(pid, 2) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double resident_mib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    return 0;
}

double own_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace wvl::bench
