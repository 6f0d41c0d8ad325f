// The one road by which a finished backup reaches its destination, whichever it is: what
// earlier runs that are over left there removed, a name of its own ("_2", "_3", ... after one
// that is taken; with overwrite only what the destination may replace), the backup put under it
// whole, recorded in the ledger, and the retention policy applied to this service's own earlier
// backups of the same database there.
#pragma once

#include <string>

#include "stores/backup_ledger.hpp"
#include "stores/destination.hpp"

namespace kestro::service {

struct Published {
  std::string where;  // the backup's path at the destination
  std::string note;   // what went wrong once it was saved (" (retention could not be applied)"), or ""
};

// Throws RemoteError or Stopped while nothing is saved; once the backup has its final name,
// a failure to record it or to apply retention is logged and noted instead.
Published publish_backup(Destination& destination, const PublishJob& job, BackupLedger& ledger,
                         const PublishEvents& events);

}  // namespace kestro::service
