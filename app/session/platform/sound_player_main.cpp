// warvel-sound: plays one alert for the client (see sound_player.h).
#include "app/session/platform/sound_player.h"

int main(int argc, char** argv) { return wvl::platform::run_sound_player(argc, argv); }
