// --status: each stored keyword's task.

#include <cstdio>
#include <string>
#include <vector>

#include "commands/commands.h"

namespace collector::cli {

int statusCommand(Context& c) {
    for (const std::string& name : c.storedKeywordNames()) {
        const TaskStatus st = c.state_->status(name);
        std::printf("%s\t%zu\t%zu\t%zu\t%zu\t%zu\t%s", utf8(name).c_str(), st.rows, st.queued,
                    st.collected, st.failed, st.pending, st.word());
        if (auto holder = c.state_->holder(name))
            std::printf("\tcollecting: %s", holder->describe().c_str());
        std::printf("\n");
        // Who works on it right now, and the members each has claimed: comment
        // lines, so the keyword lines keep their columns.
        for (const KeywordWorker& w : c.state_->workers(name))
            std::printf("# %s: %s%s, %zu member%s claimed\n", utf8(name).c_str(),
                        w.who.describe().c_str(), w.holder ? " holds the task" : "", w.claimed,
                        w.claimed == 1 ? "" : "s");
    }
    // The team's queue, once it was used: a comment line, so the keyword
    // lines keep their columns.
    const QueueCounts q = c.state_->queueCounts();
    if (q.queued + q.running + q.done > 0)
        std::printf("# queue: %zu queued, %zu running, %zu done\n", q.queued, q.running, q.done);
    return 0;
}

}  // namespace collector::cli
