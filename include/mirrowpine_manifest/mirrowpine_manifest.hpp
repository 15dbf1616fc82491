// The whole public surface of mirrowpine_manifest.
#pragma once

#include "mirrowpine_manifest/catalog.hpp"
#include "mirrowpine_manifest/catalog_decoder.hpp"
#include "mirrowpine_manifest/catalog_sink.hpp"
#include "mirrowpine_manifest/digest.hpp"
#include "mirrowpine_manifest/json_error.hpp"
#include "mirrowpine_manifest/manifest.hpp"
#include "mirrowpine_manifest/manifest_v2.hpp"
#include "mirrowpine_manifest/shard_key.hpp"
#include "mirrowpine_manifest/url_template.hpp"
#include "mirrowpine_manifest/utf8.hpp"
#include "mirrowpine_manifest/version.hpp"
#include "mirrowpine_manifest/version_probe.hpp"
