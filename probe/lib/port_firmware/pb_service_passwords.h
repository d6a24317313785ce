#pragma once
// The passwords under which the health server and the xswitch manager publish their
// connections and their clients procure them: settings of the image (each a weak default here
// that an image replaces by defining the symbol).  The access rows decide who may publish and
// procure; the password is checked besides.
extern "C" const char HealthServerConnectionPassword[];
extern "C" const char XswitchManagerConnectionPassword[];
