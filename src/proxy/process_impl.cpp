// The compiled part of the child-process library, built once here.
#include <boost/process/v2/src.hpp>
