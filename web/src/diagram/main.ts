import { startDiagramFrame } from './frame';

startDiagramFrame(window);
