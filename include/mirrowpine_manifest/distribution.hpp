// The whole public surface of the distribution library: on-demand fetch of
// single files, publish, sync and its plan (diff), verify, resolve, prune,
// signing keys, reading manifests and catalogs, what a place names, file ids
// and JSON strings as text, and the thread count of local work.
// Link mirrowpine_manifest::distribution.
#pragma once

#include "mirrowpine_manifest/distribution/byte_count.hpp"
#include "mirrowpine_manifest/distribution/diff.hpp"
#include "mirrowpine_manifest/distribution/error.hpp"
#include "mirrowpine_manifest/distribution/file_cache.hpp"
#include "mirrowpine_manifest/distribution/file_change.hpp"
#include "mirrowpine_manifest/distribution/file_id_text.hpp"
#include "mirrowpine_manifest/distribution/http.hpp"
#include "mirrowpine_manifest/distribution/jobs.hpp"
#include "mirrowpine_manifest/distribution/keys.hpp"
#include "mirrowpine_manifest/distribution/observer.hpp"
#include "mirrowpine_manifest/distribution/place.hpp"
#include "mirrowpine_manifest/distribution/prune.hpp"
#include "mirrowpine_manifest/distribution/publish.hpp"
#include "mirrowpine_manifest/distribution/read.hpp"
#include "mirrowpine_manifest/distribution/resolve.hpp"
#include "mirrowpine_manifest/distribution/sync.hpp"
#include "mirrowpine_manifest/distribution/text.hpp"
#include "mirrowpine_manifest/distribution/transfer_control.hpp"
#include "mirrowpine_manifest/distribution/verify.hpp"
