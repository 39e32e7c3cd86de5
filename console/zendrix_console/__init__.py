"""zendrix console: the fleet's web console and the screens' server."""

__version__ = "0.2.0"
