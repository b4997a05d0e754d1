/*
 * Defines the version text, taken from a macro at compile time.
 */
#include "daemon/vx_version.hpp"

#include "vx_version_build.hpp"

const char vx_version[] = VX_VERSION_STRING;
