#pragma once
// The daemon's version: four dot-separated numbers fixed at build time.
extern const char vx_version[];
