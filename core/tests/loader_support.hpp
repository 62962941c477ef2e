#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "dravik-tracing/tests/child_process.hpp"

namespace tarvonic::testing {

// Output of a program run by argument vector (no shell); empty when it failed or could not run.
inline std::string program_output(const std::vector<std::string>& argv) {
  auto r = common::run_process(argv, std::chrono::seconds(20));
  if (!r || !r->success()) return {};
  return r->output;
}

// Writes `content` to `name` inside `dir` and returns the file's path.
inline std::string write_file(const TempDir& dir, const std::string& name,
                              const std::string& content) {
  auto p = dir.path() / name;
  std::ofstream(p, std::ios::binary) << content;
  return p.string();
}

}  // namespace tarvonic::testing
