#pragma once
// Test seam of the self-update steps: makes the n-th file operation from now
// on fail, so tests can check what every step leaves behind.

namespace common::fs::app::fault {

// 0 turns it off.
void fail_nth_operation(int n);
// Counts one file operation; true when this one is to fail.
bool operation_fails();

}  // namespace common::fs::app::fault
