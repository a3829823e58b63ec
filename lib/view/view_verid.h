// Version banners of the programs and libraries: "%-*s %s (%s)\n" with width
// 33, the component's name, the release's version and the build time in
// ctime form.
#pragma once

// The build time of the file that expands it.
#define VIEW_BUILD_STAMP __DATE__ " " __TIME__

// Prints a component's banner at message type 0; stamp is its VIEW_BUILD_STAMP.
void view_print_verid(const char *component, const char *stamp);
// Formats the same line into buf (256 bytes); returns buf.
char *view_sprintf_verid(char *buf, const char *component, const char *stamp);

// The view library's own banner.
void libnorvikview_print_verid(void);
char *libnorvikview_sprintf_verid(char *buf);

// The banners of the view protocol's XDR routines and of the base library's
// two halves (common services, base services), printed from here since the
// banner's form lives in this layer.
void libnorvikxdr_print_verid(void);
void libnorviktbs_print_verid(void);
void libnorvikks_print_verid(void);
