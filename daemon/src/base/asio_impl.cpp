// Asio, compiled once for the whole program (its TLS layer and Beast are
// compiled with the link, in ws/tls_impl.cpp).
#include <boost/asio/impl/src.hpp>
