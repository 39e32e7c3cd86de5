// Boost.URL, compiled once into the program rather than loaded as a shared
// library: the few parsers the link uses cost less resident memory here.
#include <boost/url/src.hpp>
