// Qt's Windows entry point calls the program's main by another name, which
// this header gives it (elsewhere it changes nothing).
#include <QtGui/qwindowdefs.h>

#include "app/launcher.h"

int main(int argc, char** argv) { return wvl::run_launcher(argc, argv); }
