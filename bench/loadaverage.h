#pragma once

#include <cstdio>

// Prints the machine's load average; a ratio taken while other work shares the cores says
// little, so a busy machine is pointed out.
inline void PrintLoadAverage() {
    double load[3] = {0, 0, 0};
    if (std::FILE* file = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(file, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3)
            load[0] = load[1] = load[2] = -1;
        std::fclose(file);
    }
    std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    if (load[0] > 0.5)
        std::printf("WARNING: the machine is busy (load above 0.5): the figures below are not "
                    "comparable\n");
}
