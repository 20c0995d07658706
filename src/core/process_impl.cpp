// The compiled part of the child-process library, built once here, below every floor that starts
// processes (the manager watchdog, the proxy).
#include <boost/process/v2/src.hpp>
