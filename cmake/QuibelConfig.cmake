# Deployment settings of the packaged configuration (filled in by the configuration module).
option(QUIBEL_DEV_BUILD "Development build: loopback origins, development policy additions" ON)
