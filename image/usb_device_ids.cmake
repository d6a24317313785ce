# The identity the probe's USB device presents to hosts: configuration values of the product,
# compiled into the USB server's device descriptor.
set(USB_ID_VENDOR 0x3A5C CACHE STRING "idVendor of the probe's USB device descriptor")
set(USB_ID_PRODUCT 0x0101 CACHE STRING "idProduct of the probe's USB device descriptor")
