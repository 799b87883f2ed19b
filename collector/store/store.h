#pragma once
// The store: where keywords, their rows and their tasks' progress live.
// Everything above it (the engine's event sinks, collector-cli, the window,
// the exports) talks to it through its roles, each a small interface of its
// own that a caller takes alone when it needs no other:
//
//   StoreIdentity  where it is, who holds tasks through it, whether it
//                  answers, what this login may do (store_identity.h)
//   StoredRows     the keywords and their rows, changes of other writers
//                  (stored_rows.h)
//   TaskClaims     tasks, holds, member claims, writes, task state
//                  (task_claims.h)
//   KeywordQueue   the team's queue of keywords (keyword_queue.h)
//   HostSlots      the team's pacing of requests per host (host_slots.h)
//   LeadStore      who follows up which company (lead_store.h), reached
//                  through leads()
//
// Two backends fill every role: the database file beside the program
// (sqlite/, the default) and a team's PostgreSQL server (postgres/).
// openStore() in open_store.h picks one.
//
// Keywords, member IDs and fields cross the interface as GBK. A keyword's
// identity is the same on both backends (keyword_identity.h): ASCII letter
// case is folded and names beginning with "MSys" are reserved.

#include "store/host_slots.h"
#include "store/keyword_queue.h"
#include "store/lead_store.h"
#include "store/store_identity.h"
#include "store/stored_rows.h"
#include "store/task_claims.h"

namespace collector {

class Store : public StoreIdentity,
              public StoredRows,
              public TaskClaims,
              public KeywordQueue,
              public HostSlots {
public:
    ~Store() override = default;
    // The team's leads; null for a store that keeps none.
    virtual LeadStore* leads() { return nullptr; }
};

// Shares the pacing of this process's requests (HostPacer::shared()) with the
// team through `slots`, a store on a server; null: this process paces alone
// again. The slots must outlive the sharing.
void shareHostPacing(HostSlots* slots);

}  // namespace collector
