#include "mirrowpine_manifest/mirrowpine_manifest.hpp"
