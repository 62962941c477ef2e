// Boost.URL ships no compiled library on this system: its sources are built here, once, for every
// program that links this package.
#include <boost/url/src.hpp>
