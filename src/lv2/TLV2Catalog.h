#pragma once

#include <string>
#include <vector>

#include "TLV2World.h"

namespace qx::lv2 {

// Plug-in descriptions read straight from a bundle's Turtle (its manifest and the plug-ins' data
// files) with serd, keeping only the statements a description needs. Listing every installed
// plug-in this way reads the same files as lilv but skips its indexed store, which takes seconds
// to fill with the 15 MB of Turtle a desktop's plug-ins ship; what it gives agrees with lilv's
// answers (a test holds the two together over every installed plug-in).

// The plug-ins the bundle folder `bundle` describes (only the plug-in `only` when given: a
// bundle may describe hundreds), in the order of their URIs; empty when it describes none (a
// preset bundle, an extension's description) or cannot be read.
std::vector<TLV2Description> DescribeBundle(const std::string& bundle, const std::string& only = {});
// The bundle folder of the standard places whose manifest names the plug-in `uri` (the first
// place's, as for lilv), read from the manifests alone; empty when none does.
std::string InstalledBundleOf(const std::string& uri);
// Every plug-in of the standard places (TLV2World::Folders), bundle by bundle; a plug-in in
// two places is listed from the first.
std::vector<TLV2Description> DescribeInstalled();

}  // namespace qx::lv2
