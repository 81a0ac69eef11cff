#pragma once

// The CPU time of this process's threads as /proc tells it, for the benchmarks that split a
// process's CPU by thread.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

namespace quillora::bench {

struct ThreadTime {
    std::string name;
    double seconds = 0;
};

// Every thread of the process by id: its name and CPU time (user and system) so far, to the
// clock tick.
inline std::map<long, ThreadTime> thread_times() {
    std::map<long, ThreadTime> times;
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        const long id = std::stol(entry.path().filename().string());
        std::ifstream stat_file(entry.path() / "stat");
        const std::string stat((std::istreambuf_iterator<char>(stat_file)), {});
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        double user = 0;
        double system = 0;
        // After the name: state is field 3; user and system time are fields 14 and 15.
        for (int index = 3; index <= 15 && fields >> field; ++index) {
            if (index == 14) user = std::stod(field);
            if (index == 15) system = std::stod(field);
        }
        times[id] = {stat.substr(open + 1, close - open - 1), (user + system) / tick};
    }
    return times;
}

}  // namespace quillora::bench
