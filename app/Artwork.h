#pragma once
// The program's own pictures, drawn in code so that they live in the source:
// the product picture of the splash and About windows and the panel's
// placeholder logo.
#include <QImage>

// 520 x 316: the program's name, what it does and the version line.
QImage ProductPicture();
// 180 x 64: shown by the image panel while no file is picked.
QImage PlaceholderLogo();
