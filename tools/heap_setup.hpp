// How the tool's memory is allocated.  A publish or verify of many files
// builds and drops millions of small objects and a few large buffers; by
// default the C library hands freed memory back to the system and takes it
// again page by page, and each new page costs a fault.  Here the heap is
// reserved in one step, kept for the whole run, shared by every thread, and
// backed by huge pages where the system allows them on request.  Under an
// address-space or data-size limit nothing is reserved ahead.
#pragma once

namespace mirrowpine_manifest::tool {

// Call first in main, before any thread starts.  Best effort: where a setting
// is not available the allocator keeps its defaults.
void set_up_heap();

}  // namespace mirrowpine_manifest::tool
