/*
 * Runs the publisher on the arguments after the program name.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "publish_cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return norwen::publish::run(args, stdout, stderr);
}
