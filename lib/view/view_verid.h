// Version banners of the view library and of the view protocol's XDR
// routines, in the form tbs_print_verid gives every component.
#pragma once

// The view library's own banner.
void libnorvikview_print_verid(void);
char *libnorvikview_sprintf_verid(char *buf);

// The banner of the view protocol's XDR routines.
void libnorvikxdr_print_verid(void);
