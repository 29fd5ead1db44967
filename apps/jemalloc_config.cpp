// jemalloc's settings for the Release programs and benchmarks (linked only where jemalloc is the
// allocator; jemalloc reads this symbol when it starts).
//
// background_thread: a thread of jemalloc's returns freed pages to the system, rather than the
// threads that allocate doing it (or nobody, while the server is idle). dirty_decay_ms: freed
// pages go back after about a second. Together an idle server gives back what a burst of
// connections took: after each of three bursts of 3,000 connections (about 70 MB resident at the
// peak) an idle `palvar serve` held 70 MB with jemalloc's defaults, and 15 MB with these.

extern "C" {
// NOLINTNEXTLINE(readability-identifier-naming): the name jemalloc looks for.
const char* malloc_conf = "background_thread:true,dirty_decay_ms:1000";
}
