// What is written before the process ends on its own ways out: the plain
// run's end, SIGTERM and SIGINT, and exit(). A stand-in for the host
// layer's "write before the end" hooks until those arrive; its writers
// then join them.
#pragma once

// Adds a writer (at most 16); writers run in the order they were added.
// The first one added also has the writers run at exit.
bool recomp_end_writer_add(void (*writer)());

// Runs the writers, once per process: a later call (exit after the plain
// run's end, a signal that comes meanwhile) returns at once. Each writer
// must be async-signal-safe, and so is this.
void recomp_end_writers_run();
