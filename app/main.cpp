#include "app/launcher.h"

int main(int argc, char** argv) { return wvl::run_launcher(argc, argv); }
