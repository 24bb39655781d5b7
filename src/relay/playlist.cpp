#include "relay/playlist.h"
