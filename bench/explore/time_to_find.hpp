// How long the explorer takes to find each of the project's own stand-in faults (vek_faulty's
// modes), as its exploration finds them: histories planned from the seed, run and judged, until
// one violates. Each search runs in a process of its own, with HOOK_CHAIN_FAULT set for it alone,
// since the fault product reads its mode from the environment it inherits.
#pragma once

namespace explore_bench {

// `explore_bench --time-to-find [SEEDS] [LIMIT_SECONDS]`: the median over seeds 1 to SEEDS
// (default 3) of the time to the first violating history, each search given at most
// LIMIT_SECONDS (default 60). `argv[0]` is "--time-to-find".
int time_to_find_main(int argc, char** argv);

// `explore_bench --find-one FAULT SEED LIMIT_SECONDS [EXPLORER SWITCHES...]`: one search, in the
// process that the main one starts; prints "found SECONDS HISTORIES KIND" or "none SECONDS
// HISTORIES". `argv[0]` is "--find-one".
int find_one_main(int argc, char** argv);

}  // namespace explore_bench
