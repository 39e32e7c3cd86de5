#include "main/startup.hpp"

int main() { return zd::run_daemon(); }
