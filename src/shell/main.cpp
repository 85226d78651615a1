// norwen-launcher: the window that players start.
#include "shell/run.h"

int main(int argc, char** argv) {
  return norwen::shell::run(argc, argv);
}
