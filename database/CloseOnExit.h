#pragma once

#include "database/wlDatasource.h"

namespace Database {

// Closes a data source when the scope ends, on every way out, exceptions
// included; an inactive guard leaves it as it is. Lets an operation that opens
// the connection for itself leave it as it found it. Internal to the database
// code; one thread, like the data source.
class CloseOnExit {
public:
    explicit CloseOnExit(wlDatasource& datasource, bool active = true) : datasource_(datasource), active_(active) {}
    ~CloseOnExit() {
        if (active_) datasource_.close();
    }
    CloseOnExit(const CloseOnExit&) = delete;
    CloseOnExit& operator=(const CloseOnExit&) = delete;

private:
    wlDatasource& datasource_;
    const bool active_;
};

}  // namespace Database
