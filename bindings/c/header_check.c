/* Built as C11 with warnings as errors: the C interface's header must stand
   alone in a C program. */
#include <mirrowpine_manifest/c.h>

int mwpm_header_check_compiles(void);

int mwpm_header_check_compiles(void) { return MWPM_C_API_VERSION; }
