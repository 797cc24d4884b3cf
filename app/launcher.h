#pragma once

namespace wvl {

// The program's entry: starts the client or, with "--self-test DIR", the
// offline self-check. Returns the process exit code.
int run_launcher(int argc, char** argv);

}  // namespace wvl
