// A fixture for the writable-statics check: one writable static beside read-only data.
extern const int PlantedTable[2] = {1, 2};
int PlantedCounter;
int BumpPlantedCounter() { return ++PlantedCounter + PlantedTable[0]; }
