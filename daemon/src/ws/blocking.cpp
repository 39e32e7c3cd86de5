#include "ws/blocking.hpp"

namespace zd {

boost::asio::thread_pool& blocking_pool() {
  // One thread for the dispatch's handlers, one for the state reports.
  static boost::asio::thread_pool pool(2);
  return pool;
}

}  // namespace zd
