// Settings file (to be written).
