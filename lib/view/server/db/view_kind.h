// What kind of view the server serves, set once at start-up from the view
// definition; the view database reads them to decide how loaded objects of
// snapshot and automatic views are kept.
#pragma once

extern int view_is_automaticview; // 1 in an automatic view
extern int view_ws_uses_slinks;   // 1 when the snapshot view keeps symbolic links as links
