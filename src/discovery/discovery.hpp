#pragma once
// Driver discovery: the registry scan, the probe, CAPS and LIST.
#include "discovery/probe.hpp"
#include "discovery/registry_scan.hpp"
