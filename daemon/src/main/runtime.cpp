#include "main/runtime.hpp"

#include <algorithm>
#include <thread>

namespace zd {

Runtime::Runtime(unsigned workers) {
  workers = std::max(1u, workers);
  for (unsigned i = 0; i < workers; ++i) {
    // One thread runs each loop: the hint lets a loop hand work to itself
    // without waking anything.
    loops_.push_back(std::make_unique<boost::asio::io_context>(1));
    guards_.push_back(boost::asio::make_work_guard(*loops_.back()));
  }
}

boost::asio::any_io_executor Runtime::executor(unsigned index) const {
  return loops_[index % loops_.size()]->get_executor();
}

void Runtime::run() {
  std::vector<std::jthread> threads;
  try {
    for (std::size_t i = 1; i < loops_.size(); ++i) {
      threads.emplace_back([loop = loops_[i].get()] { loop->run(); });
    }
  } catch (...) {
    // Stop the loops already running, so that joining their threads on the
    // way out does not wait for ever.
    for (auto& loop : loops_) loop->stop();
    throw;
  }
  loops_.front()->run();
}

}  // namespace zd
